/*
 * Turns the text of a job file into a settings record, tells whether a file can be a job and of
 * which kind, and picks free output names. The parsers let readRows walk a table of rows, then
 * mend what the table cannot express: nested paths, defaults for empty texts, and limits that
 * depend on another setting. Texts, lists and switches are found by scanning for the quoted key,
 * without building a tree, and what is absent or of another type gives an empty value or the
 * default. The parsers call none of the checks, so a caller who wants a bad file refused has to
 * ask for that separately.
 */
#include "jobs/job_files.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>
#include <stdexcept>

#include "os.h"
#include "text/failure.h"
#include "text/json_reader.h"
#include "text/text_files.h"

namespace {

constexpr auto npos = std::string::npos;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The quotes belong to the search, so "sky" does not match inside "skyOutput". Nesting is not
// looked at: the first occurrence at any depth is taken, and a caller who wants one object's
// member passes only that object's text.
std::size_t findKey(const std::string& text, const std::string& key, std::size_t from = 0) {
    return text.find("\"" + key + "\"", from);
}

// Offset of the value that follows the key occurrence at `at` (past its ':' and
// any blanks), or npos.
std::size_t valueAfterKey(const std::string& text, std::size_t at, const std::string& key) {
    // The 2 stands for the key's quotes. With "sky": "a" at offset 0, `after` is 5 (the colon) and
    // the value starts at 7, past the blank.
    const std::size_t after = at + key.size() + 2;
    if (after >= text.size()) return npos;
    const std::size_t colon = text.find(':', after);
    if (colon == npos || colon + 1 >= text.size()) return npos;
    std::size_t value = colon + 1;
    while (value < text.size() && isBlank(text[value])) ++value;
    return value < text.size() ? value : npos;
}

// Reads the string that opens at `quote` up to its closing unescaped quote (or
// the end of the text), escapes kept raw. `end` receives the offset after it.
std::string rawStringAt(const std::string& text, std::size_t quote, std::size_t& end) {
    std::string raw;
    std::size_t i = quote + 1;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            end = i + 1;
            return raw;
        }
        raw.push_back(c);
        if (c == '\\' && i + 1 < text.size()) raw.push_back(text[++i]);
    }
    // An unclosed string keeps what was read, and `end` at the text's size makes the callers'
    // loops stop.
    end = text.size();
    return raw;
}

// The string value of the key occurrence at `at`; empty when the value is not
// a string. `end` receives where reading may continue.
std::string stringValueAt(const std::string& text, std::size_t at, const std::string& key, std::size_t& end) {
    // Set before the value is looked at, so that a caller in a loop moves past this key even when
    // its value is not a string.
    end = at + key.size() + 2;
    const std::size_t value = valueAfterKey(text, at, key);
    if (value == npos || text[value] != '"') return {};
    return VL_unescapeJsonString(rawStringAt(text, value, end));
}

// Offset of the bracket closing the one at `open`, ignoring brackets inside
// strings; a backslash makes the next character ordinary. npos when unclosed.
std::size_t matchingClose(const std::string& text, std::size_t open, char openChar, char closeChar) {
    // The bracket at `open` raises the depth to 1 itself, so 0 is first reached at its partner: in
    // [1,[2],3] the depth runs 1, 2, 1, 0 and the answer is offset 8. Brackets of another kind are
    // not counted.
    int depth = 0;
    bool inString = false;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            ++i;
        } else if (c == '"') {
            inString = !inString;
        } else if (!inString && c == openChar) {
            ++depth;
        } else if (!inString && c == closeChar) {
            if (--depth == 0) return i;
        }
    }
    return npos;
}

// The text between the brackets of the array value of `key`; false when the
// key is absent, its value is not an array or the array is unclosed.
bool arrayBody(const std::string& text, const std::string& key, std::string& body) {
    const std::size_t at = findKey(text, key);
    if (at == npos) return false;
    const std::size_t open = valueAfterKey(text, at, key);
    if (open == npos || text[open] != '[') return false;
    const std::size_t close = matchingClose(text, open, '[', ']');
    if (close == npos) return false;
    // Both brackets are left out: `open` 4 and `close` 10 give the five characters between. An
    // empty array gives an empty body and still answers true.
    body = text.substr(open + 1, close - open - 1);
    return true;
}

std::vector<std::string> quotedStrings(const std::string& body) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while ((i = body.find('"', i)) != npos) {
        std::size_t end = 0;
        out.push_back(VL_unescapeJsonString(rawStringAt(body, i, end)));
        // Continues after the closing quote, which would otherwise be taken for the opening of the
        // next string.
        i = end;
    }
    return out;
}

bool contains(const std::string& text, const char* word) { return text.find(word) != npos; }

// Clamped to the row's range; not finite gives its minimum.
template <typename Job>
double clampedNumber(const VL_JsonKeys& keys, const VL_JobRow<Job>& row, double fallback) {
    // `fallback` is separate from the row's own, so that the "high" rejection mode can bring
    // another default and keep the row's range.
    const double value = keys.number(row.key, fallback);
    // std::clamp would let NaN through, since its comparisons with NaN are all false. Infinity
    // goes to the minimum too, whatever its sign.
    if (!std::isfinite(value)) return row.minimum;
    return std::clamp(value, row.minimum, row.maximum);
}

// Rounded half away from zero, clamped in floating point, then converted; not
// finite gives the default.
template <typename Job>
std::int32_t roundedNumber(const VL_JsonKeys& keys, const VL_JobRow<Job>& row) {
    double value = keys.number(row.key, row.fallback);
    if (!std::isfinite(value)) value = row.fallback;
    // Clamping comes before the conversion because a double outside the range of int32 has no
    // defined result there. For a range of 3 to 9, 6.5 gives 7, 2.4 gives 3 and 40 gives 9.
    return static_cast<std::int32_t>(std::clamp(std::round(value), row.minimum, row.maximum));
}

// Every row that has a field, each value read as its type says.
template <typename Job>
void readRows(const std::string& text, std::span<const VL_JobRow<Job>> rows, Job& job) {
    const VL_JsonKeys keys(text);
    for (const VL_JobRow<Job>& row : rows) {
        switch (row.type) {
            case VL_SettingType::number:
                job.*row.field = clampedNumber(keys, row, row.fallback);
                break;
            case VL_SettingType::wholeNumber:
                job.*row.whole = roundedNumber(keys, row);
                break;
            case VL_SettingType::onOff:
                // The table keeps a switch's default as a number, where anything but 0 means on.
                job.*row.onOff = VL_jobJsonBool(text, row.key, row.fallback != 0.0);
                break;
            case VL_SettingType::list:
                job.*row.list = VL_readPathArray(text, row.key);
                break;
            case VL_SettingType::text:
                // The "type" row has no field, and its null member pointer must not be followed.
                // For the others an absent key stores an empty string over the record's default,
                // which is why the parsers put "auto", "medium" and the like back afterwards.
                if (row.text != nullptr) job.*row.text = VL_jobJsonString(text, row.key);
                break;
            case VL_SettingType::object:
                break;
        }
    }
}

// The comparison is exact, including case: "Both" is not "both" and gives `otherwise`. The default
// word need not be in the list, as it comes back either way.
std::string oneOf(const std::string& value, std::initializer_list<const char*> allowed, const char* otherwise) {
    for (const char* word : allowed) {
        if (value == word) return value;
    }
    return otherwise;
}

}  // namespace

std::string VL_unescapeJsonString(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // A backslash at the very end has nothing to escape and is kept.
        if (c != '\\' || i + 1 >= raw.size()) {
            out.push_back(c);
            continue;
        }
        const char next = raw[i + 1];
        switch (next) {
            case '"':
            case '/':
            case '\\': out.push_back(next); ++i; break;
            case 'n': out.push_back('\n'); ++i; break;
            case 'r': out.push_back('\r'); ++i; break;
            case 't': out.push_back('\t'); ++i; break;
            default: out.push_back(c); break;  // kept; the next character is read normally
        }
    }
    return out;
}

std::string VL_jobJsonString(const std::string& text, const std::string& key) {
    const std::size_t at = findKey(text, key);
    if (at == npos) return {};
    std::size_t end = 0;
    return stringValueAt(text, at, key, end);
}

std::string VL_jobJsonObjectString(const std::string& text, const std::string& objectKey,
                                   const std::string& memberKey) {
    const std::size_t at = findKey(text, objectKey);
    if (at == npos) return {};
    const std::size_t open = valueAfterKey(text, at, objectKey);
    // Only a brace is accepted, so "outputs" given as a string or list yields no paths.
    if (open == npos || text[open] != '{') return {};
    const std::size_t close = matchingClose(text, open, '{', '}');
    if (close == npos) return {};
    // Searching the cut-out object alone keeps a member of the same name elsewhere in the file
    // from being taken.
    return VL_jobJsonString(text.substr(open, close - open + 1), memberKey);
}

std::vector<std::string> VL_jobJsonStringArray(const std::string& text, const std::string& key) {
    std::string body;
    if (!arrayBody(text, key, body)) return {};
    return quotedStrings(body);
}

std::vector<std::string> VL_readPathArray(const std::string& text, const std::string& key) {
    std::string body;
    if (!arrayBody(text, key, body)) return {};
    static const std::string pathKey = "path";
    std::vector<std::string> paths;
    bool sawPathKey = false;
    std::size_t from = 0;
    // A quoted "path" needs 6 characters. `from` never passes the body's size, so the unsigned
    // difference cannot wrap round.
    while (body.size() - from >= pathKey.size() + 2) {
        const std::size_t at = findKey(body, pathKey, from);
        if (at == npos) break;
        // Remembers that the list holds objects even if each path turns out empty; otherwise the
        // plain-string reading below would return their key names as paths.
        sawPathKey = true;
        std::size_t end = 0;
        std::string path = stringValueAt(body, at, pathKey, end);
        if (!path.empty()) paths.push_back(std::move(path));
        // Resumes after the value just read, so text inside a path is not searched for the next
        // key.
        from = end;
    }
    if (!sawPathKey) return quotedStrings(body);  // a list of plain strings
    return paths;
}

std::vector<std::string> VL_readInputPaths(const std::string& text) { return VL_readPathArray(text, "inputs"); }

bool VL_jobJsonBool(const std::string& text, const std::string& key, bool fallback) {
    const std::size_t at = findKey(text, key);
    if (at == npos) return fallback;
    const std::size_t colon = text.find(':', at + key.size() + 2);
    if (colon == npos) return fallback;
    std::size_t value = colon + 1;
    while (value < text.size() && (text[value] == ' ' || text[value] == '\t' || text[value] == '\r' ||
                                   text[value] == '\n')) {
        ++value;
    }
    if (value >= text.size()) return fallback;
    // Only the start of the value is compared, so a comma or brace after it does no harm, and a
    // text that ends early simply compares unequal. A quoted "true" matches none of these tests
    // and gives the fallback.
    if (text.compare(value, 4, "true") == 0) return true;
    if (text.compare(value, 5, "false") == 0) return false;
    if (text[value] == '1') return true;
    if (text[value] == '0') return false;
    return fallback;
}

const VL_JobKeys& VL_starTrailJobKeys() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; C++ makes this first construction safe between threads.
    static const VL_JobKeys keys = VL_jobKeysOf(VL_kStarTrailJobRows);
    return keys;
}

const VL_JobKeys& VL_skyBlendJobKeys() {
    static const VL_JobKeys keys = VL_jobKeysOf(VL_kSkyBlendJobRows);
    return keys;
}

std::string VL_jobKeyProblem(const std::string& text, const VL_JobKeys& keys) {
    for (const VL_JsonMember& member : VL_jsonTopLevelMembers(text)) {
        const VL_JobKey* known = nullptr;
        for (const VL_JobKey& key : keys) {
            if (key.key == member.key) known = &key;
        }
        // With no keys given, `known` stays null for each member, so this refusal and the kind
        // test below are both skipped.
        if (known == nullptr && !keys.empty()) {
            std::string names;
            for (const VL_JobKey& key : keys) names += (names.empty() ? "" : ", ") + key.key;
            return "the job file holds the key \"" + member.key + "\", which this job does not read; it reads " +
                   names + ".";
        }
        // The member's whole text is searched, so a NUL inside a nested list or object is found as
        // well. This comes before the kind test and is reported first.
        const std::string value = text.substr(member.valueBegin, member.valueEnd - member.valueBegin);
        if (value.find('\0') != npos) {
            return "the value of \"" + member.key + "\" holds a NUL byte; a path cannot hold one.";
        }
        if (known != nullptr && !VL_jsonValueIs(text, member.valueBegin, known->kind)) {
            return "\"" + member.key + "\" must be " + VL_jsonKindName(known->kind) + ", not " +
                   VL_jsonValueWords(text, member.valueBegin) + ".";
        }
    }
    return {};
}

VLSkyBlendNativeJob VL_parseSkyBlendJob(const std::string& jobPath) {
    const std::string text = VL_readJobFileText(jobPath);
    VLSkyBlendNativeJob job;
    readRows<VLSkyBlendNativeJob>(text, VL_kSkyBlendJobRows, job);
    job.skyOutput = VL_jobJsonObjectString(text, "outputs", "sky");
    job.foregroundOutput = VL_jobJsonObjectString(text, "outputs", "foreground");
    job.blendOutput = VL_jobJsonObjectString(text, "outputs", "blend");
    // Empty here means the key was absent, empty or not a string, as readRows has overwritten the
    // record's "auto".
    if (job.stackMethod.empty()) job.stackMethod = "auto";
    // The radii are kept as written: the runner limits them where it takes them.
    const VL_JsonKeys keys(text);
    for (double VLSkyBlendNativeJob::*radius :
         {&VLSkyBlendNativeJob::expandPx, &VLSkyBlendNativeJob::featherPx, &VLSkyBlendNativeJob::blendOverlapPx}) {
        const VL_SkyBlendJobRow& row = velmora::effects::RowOf(VL_kSkyBlendJobRows, radius);
        // Replaces the clamped value readRows stored: an expandPx of 250 became 100 there and is
        // 250 again here. Code that uses a radius has to limit it first.
        job.*radius = keys.number(row.key, row.fallback);
    }
    return job;
}

VLStarTrailNativeJob VL_parseStarTrailJob(const std::string& jobPath) {
    const std::string text = VL_readJobFileText(jobPath);
    VLStarTrailNativeJob job;
    readRows<VLStarTrailNativeJob>(text, VL_kStarTrailJobRows, job);
    // Only an empty mode is replaced; an unknown word stays as written, unlike the comet direction
    // and refinement strength below.
    if (job.rejectionMode.empty()) job.rejectionMode = "medium";
    if (job.foregroundMode.empty()) job.foregroundMode = "none";
    // readRows has already clamped to 3 to 9, so the largest even value, 8, becomes 9 and the
    // range still holds.
    if (job.temporalWindow % 2 == 0) ++job.temporalWindow;  // the window is centred: always odd
    // Both numbers are read again because readRows filled in the ordinary defaults. Without a key
    // in the file the threshold goes from 220 to 150 and the sensitivity from 35 to 70; a written
    // threshold of 180 stays 180.
    if (job.rejectionMode == "high") {
        const VL_JsonKeys keys(text);
        using velmora::effects::RowOf;
        job.rejectionThresholdPct =
            clampedNumber(keys, RowOf(VL_kStarTrailJobRows, &VLStarTrailNativeJob::rejectionThresholdPct),
                          VL_kHighRejectionThresholdPct);
        job.aircraftSensitivity = clampedNumber(
            keys, RowOf(VL_kStarTrailJobRows, &VLStarTrailNativeJob::aircraftSensitivity), VL_kHighAircraftSensitivity);
    }
    // An absent key and an unknown word both end as "forward", so later code meets three words at
    // most.
    job.cometDirection = oneOf(job.cometDirection, {"reverse", "both"}, "forward");
    job.blendingRefinementStrength = oneOf(job.blendingRefinementStrength, {"subtle", "strong"}, "standard");
    return job;
}

void VL_checkJobFile(const std::string& jobPath) {
    std::string ignored;
    // Only the verdict matters; the content read is dropped. The two refusing cases have no break
    // and rely on VL_fail not returning.
    switch (velmora::os::readRegularFile(jobPath, VL_kTextFileLimit, ignored)) {
        case velmora::os::FileRead::kNotRegular:
            VL_fail("The job file " + jobPath + " is not a regular file.");
        case velmora::os::FileRead::kTooLarge:
            VL_fail("The job file " + jobPath + " is larger than " + std::to_string(VL_kTextFileLimit >> 20) + " MiB.");
        default:
            break;
    }
    // A path with no regular file ends here, before its text is judged, because the runners report
    // a missing file themselves.
    if (velmora::os::pathKind(jobPath) != velmora::os::PathKind::kRegular) return;
    if (std::string problem = VL_jobFileTextProblem(jobPath); !problem.empty()) VL_fail(problem);
}

std::string VL_jobFileStartProblem(const std::string& jobPath) {
    const std::string named = "The job file " + jobPath;
    // The order matters: the kind is settled before anything is opened, since opening a pipe can
    // block, and the size before the text is read.
    switch (velmora::os::pathKind(jobPath)) {
        case velmora::os::PathKind::kMissing: return named + " does not exist.";
        case velmora::os::PathKind::kRegular: break;
        default: return named + " is not a regular file.";
    }
    // A size that cannot be told counts as 0 and passes, leaving the verdict to the tests below.
    // The shift by 20 in the message turns bytes into MiB.
    if (velmora::os::regularFileSize(jobPath).value_or(0) > VL_kTextFileLimit) {
        return named + " is larger than " + std::to_string(VL_kTextFileLimit >> 20) + " MiB.";
    }
    if (!velmora::os::canOpenForReading(jobPath)) return named + " cannot be read.";
    return VL_jobFileTextProblem(jobPath);
}

std::string VL_jobFileTextProblem(const std::string& jobPath) {
    // Nothing in such a file names a progress file or log: without this
    // answer the caller would wait on files nobody writes.
    const std::string text = VL_readTextFile(jobPath);
    // The worker waits for the kinds it knows by name: their files may still be empty.
    const bool waitedFor = contains(jobPath, "startrail_job_native") || contains(jobPath, "star_glow_job_native");
    // Has to come before the general refusal of empty files, which would otherwise turn away a job
    // still being written.
    if (text.empty() && waitedFor) return {};
    if (text.empty()) return "The job file " + jobPath + " is empty: write the whole job before starting it.";
    if (VL_isUnmarkedUtf16(text)) {
        return "The job file " + jobPath + " is UTF-16 text without a byte order mark: save it as UTF-8.";
    }
    return {};
}

bool VL_isStarTrailJobFile(const std::string& jobPath) {
    // A match in the path decides without reading the file.
    if (contains(jobPath, "startrail_job_native")) return true;
    return contains(VL_readJobFileText(jobPath), "startrail-native-job");
}

bool VL_isStarGlowJobFile(const std::string& jobPath) {
    if (contains(jobPath, "star_glow_job_native")) return true;
    return contains(VL_readJobFileText(jobPath), "star-glow-native-job");
}

bool VL_isSkyBlendJobFile(const std::string& jobPath) {
    if (contains(jobPath, "skyblend_job_native")) return true;
    const std::string text = VL_readJobFileText(jobPath);
    // Any one of these marks is enough. The three key names are in the sky blend table and not in
    // the star trail one; the quotes around "outputs" keep the bare word in a path from counting.
    return contains(text, "skyMaskPath") || contains(text, "referencePath") || contains(text, "\"outputs\"") ||
           contains(text, "skyblend-native-job");
}

std::string VL_makeUniqueOutputPath(const std::string& path) {
    if (path.empty() || !VL_fileExists(path)) return path;
    std::string stem = path;
    // Used when the name has no extension of its own.
    std::string extension = ".tif";
    const std::size_t dot = path.find_last_of('.');
    const std::size_t separator = path.find_last_of("\\/");
    // A dot before the last separator belongs to a folder: /a.b/out keeps its whole path as stem
    // and is tried as /a.b/out_1.tif, while /x/sky.png becomes /x/sky_1.png.
    if (dot != npos && (separator == npos || dot > separator)) {
        stem = path.substr(0, dot);
        extension = path.substr(dot);
    }
    for (int n = 1; n <= 999; ++n) {
        std::string candidate = stem + "_" + std::to_string(n) + extension;
        if (!VL_fileExists(candidate)) return candidate;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Reached once all 999 numbered names are taken. The seconds since the epoch give a fresh
    // stem, and the loop below numbers that one too in case it is also in use.
    const std::string stamped = stem + "_" + std::to_string(seconds);
    if (!VL_fileExists(stamped + extension)) return stamped + extension;
    for (int n = 1; n <= 999; ++n) {
        std::string candidate = stamped + "_" + std::to_string(n) + extension;
        if (!VL_fileExists(candidate)) return candidate;
    }
    return {};  // never hand back a name that would overwrite an existing file
}
