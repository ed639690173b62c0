#pragma once
// One table per effect and per job file describes its settings: the name
// (request or job key and diagnostics name), the type and field, the range
// and the default, and where a setting has them an older key and its name in
// a job's log. The clamp, the request and job readers, the diagnostics JSON,
// the logs and the tests all loop over it, so a setting is described in one
// place.
//
// Also the one JSON line writer of the tone diagnostics: no spaces, integers
// in decimal, doubles in fixed notation with 6 decimals, pairs joined by one
// comma.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace velmora::effects {

// Where a setting appears besides its field.
enum class SettingRole {
    requestAndReport,  // read from requests and written to the diagnostics
    reportOnly,        // set by the caller (a preview's scale), still written
    internalOnly,      // neither read nor written
};

// The kind of value a setting takes. The effects' settings are all numbers;
// job files also hold whole numbers, switches, texts, lists and objects.
enum class SettingType { number, wholeNumber, onOff, text, list, object };

// A row names the one field its type uses; the others stay null. A row
// without a field is a key that is checked but read elsewhere.
template <typename Settings>
struct SettingRow {
    const char* key;
    double Settings::*field = nullptr;  // a number's field
    double minimum = 0.0;
    double maximum = 0.0;
    double fallback = 0.0;  // the default; also what a NaN becomes (a switch: 0 or 1)
    SettingRole role = SettingRole::requestAndReport;
    const char* alias = nullptr;    // a second key, read after `key` and winning over it
    const char* logName = nullptr;  // the name in a job's log; null: not logged
    SettingType type = SettingType::number;
    std::int32_t Settings::*whole = nullptr;
    bool Settings::*onOff = nullptr;
    std::string Settings::*text = nullptr;
    std::vector<std::string> Settings::*list = nullptr;
};

// Rows of the types beside numbers, and numbers with a log name, for the job
// files' tables.
template <typename Job>
constexpr SettingRow<Job> TextRow(const char* key, std::string Job::*field = nullptr, const char* logName = nullptr) {
    return {.key = key, .logName = logName, .type = SettingType::text, .text = field};
}
template <typename Job>
constexpr SettingRow<Job> ListRow(const char* key, std::vector<std::string> Job::*field) {
    return {.key = key, .type = SettingType::list, .list = field};
}
template <typename Job>
constexpr SettingRow<Job> SwitchRow(const char* key, bool Job::*field, bool fallback) {
    return {.key = key, .fallback = fallback ? 1.0 : 0.0, .type = SettingType::onOff, .onOff = field};
}
template <typename Job>
constexpr SettingRow<Job> WholeRow(const char* key, std::int32_t Job::*field, double minimum, double maximum,
                                   double fallback, const char* logName) {
    return {.key = key,
            .minimum = minimum,
            .maximum = maximum,
            .fallback = fallback,
            .logName = logName,
            .type = SettingType::wholeNumber,
            .whole = field};
}
template <typename Job>
constexpr SettingRow<Job> NumberRow(const char* key, double Job::*field, double minimum, double maximum,
                                    double fallback, const char* logName) {
    return {
        .key = key, .field = field, .minimum = minimum, .maximum = maximum, .fallback = fallback, .logName = logName};
}

// The row of `rows` whose field is `field`, so that code writing a setting
// takes its log name and range from the table. A field no row holds is a
// programming error (and does not compile where the rows are constant).
template <typename Rows, typename Settings, typename Field>
constexpr const auto& RowOf(const Rows& rows, Field Settings::*field) {
    for (const auto& row : rows) {
        if constexpr (std::is_same_v<Field, double>) {
            if (row.field == field) return row;
        } else if constexpr (std::is_same_v<Field, std::int32_t>) {
            if (row.whole == field) return row;
        } else if constexpr (std::is_same_v<Field, bool>) {
            if (row.onOff == field) return row;
        } else if constexpr (std::is_same_v<Field, std::string>) {
            if (row.text == field) return row;
        } else {
            if (row.list == field) return row;
        }
    }
    throw std::logic_error("no setting row holds this field");
}

// Each number clamped to its row's range, upper bound first. A NaN takes the
// default, since a clamp would pass it through.
template <typename Settings>
Settings ClampToRows(Settings settings, std::span<const SettingRow<Settings>> rows) {
    for (const SettingRow<Settings>& row : rows) {
        if (row.type != SettingType::number) continue;
        double& value = settings.*row.field;
        value = std::isnan(value) ? row.fallback : std::max(std::min(value, row.maximum), row.minimum);
    }
    return settings;
}

// The defaults of every row.
template <typename Settings>
Settings DefaultsOfRows(Settings settings, std::span<const SettingRow<Settings>> rows) {
    for (const SettingRow<Settings>& row : rows) {
        if (row.type == SettingType::number) settings.*row.field = row.fallback;
    }
    return settings;
}

// The counters the colour-grading effects share, reported first in this order.
struct PixelCounts {
    std::uint64_t inputPixelCount = 0;
    std::uint64_t outputPixelCount = 0;
    std::uint64_t workerCount = 1;
    std::uint64_t gamutLimitedPixelCount = 0;  // channels, so up to 3 per pixel
};

class JsonLine {
public:
    JsonLine& pixelCounts(const PixelCounts& counts) {
        return integer("inputPixelCount", counts.inputPixelCount)
            .integer("outputPixelCount", counts.outputPixelCount)
            .integer("workerCount", counts.workerCount)
            .integer("gamutLimitedPixelCount", counts.gamutLimitedPixelCount);
    }
    JsonLine& integer(const char* key, std::uint64_t value) {
        name(key);
        text_ += std::to_string(value);
        return *this;
    }
    JsonLine& signedInteger(const char* key, std::int64_t value) {
        name(key);
        text_ += std::to_string(value);
        return *this;
    }
    JsonLine& number(const char* key, double value) {
        name(key);
        char buffer[400];  // fixed notation of any finite double fits
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
        text_.append(buffer, result.ptr);
        return *this;
    }
    // A value that needs no escaping (the effects' own view names).
    JsonLine& word(const char* key, const std::string& value) {
        name(key);
        text_ += '"';
        text_ += value;
        text_ += '"';
        return *this;
    }
    // Every reported row of the table, in table order.
    template <typename Settings>
    JsonLine& settings(const Settings& values, std::span<const SettingRow<Settings>> rows) {
        for (const SettingRow<Settings>& row : rows) {
            if (row.role != SettingRole::internalOnly && row.type == SettingType::number) {
                number(row.key, values.*row.field);
            }
        }
        return *this;
    }
    // Opens a nested object as the next value; close it with close().
    JsonLine& open(const char* key) {
        name(key);
        text_ += '{';
        first_ = true;
        return *this;
    }
    JsonLine& close() {
        text_ += '}';
        first_ = false;
        return *this;
    }
    // The line, with the outermost object closed.
    std::string finish() {
        text_ += '}';
        return std::move(text_);
    }

private:
    void name(const char* key) {
        if (!first_) text_ += ',';
        first_ = false;
        text_ += '"';
        text_ += key;
        text_ += "\":";
    }

    std::string text_ = "{";
    bool first_ = true;
};

}  // namespace velmora::effects
