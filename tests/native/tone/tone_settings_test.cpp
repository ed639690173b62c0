// The settings tables drive request reading, clamping and the diagnostics
// JSON of every tone effect; the one-pass key index reads a request exactly as
// the single-key readers do.
#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "effects/arcsinh_glue.h"
#include "effects/dynamic_contrast_glue.h"
#include "effects/milky_way_glue.h"
#include "effects/orton_glue.h"
#include "effects/tone_protocol.h"
#include "fixtures/exception_text.h"
#include "text/json_reader.h"

namespace {

using velmora::fixtures::messageOf;

// Six digits after a dot whatever the locale, so 37.5 becomes 37.500000. checkTable searches the
// diagnostics JSON for exactly this form.
std::string fixed6(double v) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 6);
    return std::string(buffer, r.ptr);
}

// The shortest text that reads back as the same double. That is what lets checkTable compare the
// settings it reads with the sent value exactly, without a tolerance.
std::string numberText(double v) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, r.ptr);
}

// For every request row: above the maximum, below the minimum, not finite and
// missing, the read settings hold the clamped value or the default, and the
// diagnostics JSON reports that value under the row's key.
template <typename Settings, typename Json>
void checkTable(const VL_ToneDescriptor<Settings>& effect, const Json& diagnosticsOf) {
    for (const auto& row : effect.settings) {
        // The checks below need a key that is both read from a request and written into the JSON,
        // so rows with any other role are passed over.
        if (row.role != velmora::effects::SettingRole::requestAndReport) continue;
        struct Case {
            std::string value;
            double expected;
        };
        // For a row from 0 to 100 the four requests send 1100, -1000, 1e999 and 50, and expect
        // 100, 0, the fallback and 50. The literal 1e999 is beyond the range of a double; it must
        // give the fallback and not be clamped to the maximum.
        const std::vector<Case> cases{{numberText(row.maximum + 1000.0), row.maximum},
                                      {numberText(row.minimum - 1000.0), row.minimum},
                                      {"1e999", row.fallback},
                                      {numberText((row.minimum + row.maximum) / 2), (row.minimum + row.maximum) / 2}};
        for (const Case& c : cases) {
            const std::string request = std::string("{\"") + row.key + "\":" + c.value + "}";
            const Settings settings = VL_readToneSettings(VL_JsonKeys(request), effect);
            // row.field is a pointer to member, so the same loop reaches whichever field of
            // Settings the row describes.
            EXPECT_EQ(settings.*row.field, c.expected) << effect.name << " " << request;
            const std::string json = diagnosticsOf(settings);
            // The opening quote is part of the search text, so a longer key that merely ends with
            // this name does not match.
            EXPECT_NE(json.find(std::string("\"") + row.key + "\":" + fixed6(c.expected)), std::string::npos)
                << effect.name << " " << request << " -> " << json;
        }
        // A number written as a text is refused naming the key, never read as the default.
        const std::string quoted = std::string("{\"") + row.key + "\":\"12\"}";
        EXPECT_EQ(messageOf([&] { VL_readToneSettings(VL_JsonKeys(quoted), effect); }),
                  std::string("\"") + row.key + "\" must be a number, not the text \"12\".")
            << effect.name;
        // The missing case needs no value, so it stands outside the list: an empty object must
        // leave the field at the row's fallback.
        const Settings missing = VL_readToneSettings(VL_JsonKeys("{}"), effect);
        EXPECT_EQ(missing.*row.field, row.fallback) << effect.name << " " << row.key;
    }
}

// Each lambda passes a default-made first argument to DiagnosticsJson, so between the requests of
// a table only the settings differ.
TEST(ToneSettings, EveryRowClampsDefaultsAndReports) {
    checkTable(VL_kArcsinhTone, [](const velmora::arcsinh::Settings& s) {
        return velmora::arcsinh::DiagnosticsJson({}, s);
    });
    checkTable(VL_kDynamicContrastTone, [](const velmora::dynamiccontrast::Settings& s) {
        return velmora::dynamiccontrast::DiagnosticsJson({}, s);
    });
    checkTable(VL_kMilkyWayTone, [](const velmora::milkyway::Settings& s) {
        return velmora::milkyway::DiagnosticsJson({}, s);
    });
    checkTable(VL_kOrtonTone, [](const velmora::orton::Settings& s) { return velmora::orton::DiagnosticsJson({}, s); });
}

// The record built from the table's rows and a plain default record are compared through their
// JSON. A fallback in kSettingRows that drifts from the field's own default then shows as a
// difference between two readable texts.
TEST(ToneSettings, TableDefaultsAreTheRecordDefaults) {
    const velmora::arcsinh::Settings table = velmora::effects::DefaultsOfRows<velmora::arcsinh::Settings>(
        velmora::arcsinh::Settings{}, velmora::arcsinh::kSettingRows);
    EXPECT_EQ(velmora::arcsinh::DiagnosticsJson({}, table), velmora::arcsinh::DiagnosticsJson({}, {}));
    const velmora::dynamiccontrast::Settings contrast = velmora::effects::DefaultsOfRows<velmora::dynamiccontrast::Settings>(
        velmora::dynamiccontrast::Settings{}, velmora::dynamiccontrast::kSettingRows);
    EXPECT_EQ(velmora::dynamiccontrast::DiagnosticsJson({}, contrast), velmora::dynamiccontrast::DiagnosticsJson({}, {}));
    const velmora::milkyway::Settings milkyWay = velmora::effects::DefaultsOfRows<velmora::milkyway::Settings>(
        velmora::milkyway::Settings{}, velmora::milkyway::kSettingRows);
    EXPECT_EQ(velmora::milkyway::DiagnosticsJson({}, milkyWay), velmora::milkyway::DiagnosticsJson({}, {}));
    const velmora::orton::Settings orton = velmora::effects::DefaultsOfRows<velmora::orton::Settings>(
        velmora::orton::Settings{}, velmora::orton::kSettingRows);
    EXPECT_EQ(velmora::orton::DiagnosticsJson({}, orton), velmora::orton::DiagnosticsJson({}, {}));
    EXPECT_EQ(orton.samplingScale, 1.0);
}

// The names of views are case sensitive: "StarMask" is refused although starMask is in the list,
// and the message spells out every accepted name.
TEST(ToneSettings, MilkyWayViewIsReadByNameAndSamplingScaleIsNoRequestKey) {
    EXPECT_EQ(VL_readMilkyWaySettings("{\"debugView\":\"effectDelta\"}").debugView, velmora::milkyway::DebugView::effectDelta);
    EXPECT_EQ(messageOf([] { VL_readMilkyWaySettings("{\"debugView\":\"StarMask\"}"); }),
              "\"debugView\" must be one of result, structureMask, starMask, fineStructure, mediumStructure, "
              "largeStructure, effectDelta; not the text \"StarMask\".");
    // The key is neither read nor refused: 0.2 is ignored and the field keeps its default of 1.0.
    EXPECT_EQ(VL_readMilkyWaySettings("{\"samplingScale\":0.2}").samplingScale, 1.0);
}

TEST(ToneSettings, ArcsinhFallbackKeyGivesTheStrengthOnlyWhenTheNewKeyIsMissing) {
    const auto strength = [](const std::string& request) { return VL_readArcsinhSettings(request).stretchStrength; };
    // Alone, the fallback key sets the strength.
    EXPECT_EQ(strength("{\"stretchFactor\":80}"), 80.0);
    EXPECT_EQ(strength("{\"stretchFactor\":80,\"stretchStrength\":20}"), 20.0);
    // With both keys present but not finite, the result is the default of 50.
    EXPECT_EQ(strength("{\"stretchFactor\":1e999,\"stretchStrength\":1e999}"), 50.0);
    // The fallback key goes through the same clamping as the new one, so 300 ends at 100.
    EXPECT_EQ(strength("{\"stretchFactor\":300}"), 100.0);
}

// No expected values are written down here. Each of the 13 texts is asked for each of the 9 keys,
// and the single-key readers supply the answer that VL_JsonKeys must give, even for broken JSON.
TEST(JsonKeys, AnswersAsTheSingleKeyReaders) {
    // Among the cases without a remark are a repeated key, white space before the colon, an
    // escaped quote inside a value, and a value of 200 characters beside a key of 70.
    const std::vector<std::string> texts{
        "",
        "{}",
        "{\"a\":1,\"b\":\"x\",\"c\":true,\"a\":2}",
        "{\"a\" : -2.5e1 , \"b\":\"q\\\"uote\", \"c\" :false}",
        "{\"s\":\"\\\"a\\\":7\",\"a\":3}",          // the key inside a string is found first
        "{\"a\"}",                                   // no colon
        "{\"x\":\"a\",\"a\":4",                      // a quote followed by a name and a quote
        "\"a\"",                                     // the name ends the text
        "{\"\":5,\"a\":6}",                          // the empty name
        "{\"p\":\"" + std::string(200, 'Q') + "\",\"" + std::string(70, 'k') + "\":9,\"a\":1}",
        "{\"a\"  :  \"open",                         // unterminated string
        "{\"b\":1,\"a\":1e999,\"c\":nan}",
        "\"\"\"a\"\":8",
    };
    // Besides plain names, this asks for the empty key, an absent one, the long key and a name
    // holding a bare quote, which in the texts appears only in its escaped form.
    const std::vector<std::string> keys{"a", "b", "c", "", "s", "x", "missing", std::string(70, 'k'), "q\"uote"};
    for (const std::string& text : texts) {
        // One index serves all keys of a text, so an answer that depended on an earlier question
        // would show up here.
        const VL_JsonKeys index(text);
        for (const std::string& key : keys) {
            EXPECT_EQ(index.valueOffset(key), VL_jsonValueOffset(text, key)) << text << " / " << key;
            EXPECT_EQ(index.string(key, "fallback"), VL_jsonString(text, key, "fallback")) << text << " / " << key;
            // No text holds -7, so a fallback cannot be mistaken for a number that was read.
            const double n = index.number(key, -7.0);
            const double expected = VL_jsonNumber(text, key, -7.0);
            // NaN is not equal to itself, so a plain equality check would fail where both readers
            // answer NaN. The second half accepts exactly that case.
            EXPECT_TRUE(n == expected || (n != n && expected != expected)) << text << " / " << key;
            // The fallback is true, so a false read from the text can be told from a missing
            // value.
            EXPECT_EQ(index.boolean(key, true), VL_jsonBool(text, key, true)) << text << " / " << key;
        }
    }
}

}  // namespace
