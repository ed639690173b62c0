/*
 * Pins the exact text of the keys and labels that sort frames into groups. Each test builds a
 * frame with empty pixels through frame(), hands it to the key functions and compares whole
 * strings, so a changed separator, field order or fallback word fails here. The setup key is the
 * common stem: the filter and exposure keys append one field to it. The analysis key, the channel
 * label and the setup identity carry raw metadata text instead, with its case and spaces. The
 * tests share no state, so their order does not matter.
 */
#include "stacking/grouping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using velmora::imaging::CalibrationFrame;
using velmora::imaging::ImageBuffer;
using velmora::imaging::Metadata;
using velmora::stacking::analysisGroupKey;
using velmora::stacking::channelFamilyLabel;
using velmora::stacking::exposureGroupKey;
using velmora::stacking::filterGroupKey;
using velmora::stacking::metadataSlug;
using velmora::stacking::Settings;
using velmora::stacking::setupIdentity;
using velmora::stacking::setupKey;

// Keys read only geometry and metadata, so the pixels stay empty.
ImageBuffer frame(std::uint64_t width, std::uint64_t height, std::uint64_t channels, Metadata metadata = {}) {
    ImageBuffer image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.metadata = std::move(metadata);
    return image;
}

Settings grouping(std::uint32_t mode) {
    Settings settings;
    settings.groupingMode = mode;
    return settings;
}

// One light yields both slugs and raw text: "Main Scope" turns into "mainscope" in the setup key
// but stays as written in the analysis key and the identity. It names no filter, so the filter key
// ends in the wildcard "*".
TEST(GroupKeys, MonoCameraWithSetupNameCfaAndGain) {
    const ImageBuffer light = frame(6000, 4000, 1, {{"VLSETUP", "Main Scope"}, {"BAYERPAT", "RGGB"}, {"GAIN", "100"}});
    EXPECT_EQ(setupKey(light), "mainscope|6000x4000x1|rggb|100");
    EXPECT_EQ(filterGroupKey(light), "mainscope|6000x4000x1|rggb|100|filter=*");
    EXPECT_EQ(analysisGroupKey(light), "Main Scope|unknown-filter|6000x4000x1");
    EXPECT_EQ(channelFamilyLabel(light, grouping(0)), "mono|all");
    EXPECT_EQ(setupIdentity(light), "Main Scope|unknown-camera|unknown-optic|unknown-focal|6000x4000x1|RGGB");
}

TEST(GroupKeys, ColourFrameWithoutMetadataTakesEveryFallback) {
    const ImageBuffer light = frame(100, 50, 3);
    EXPECT_EQ(setupKey(light), "unassigned|100x50x3|rgb|unknown-gain");
    EXPECT_EQ(analysisGroupKey(light), "unassigned|unknown-filter|100x50x3");
    EXPECT_EQ(channelFamilyLabel(light, grouping(0)), "rgb|all");
    EXPECT_EQ(channelFamilyLabel(light, grouping(1)), "rgb|unknown-filter");
    EXPECT_EQ(channelFamilyLabel(light, grouping(2)), "rgb|all");
    // For a missing Bayer pattern the identity writes "mono-or-rgb" whatever the setup key
    // decides; that key goes by the channel count, "rgb" for three and "mono" for one.
    EXPECT_EQ(setupIdentity(light), "unassigned|unknown-camera|unknown-optic|unknown-focal|100x50x3|mono-or-rgb");
    EXPECT_EQ(setupKey(frame(10, 10, 1)), "unassigned|10x10x1|mono|unknown-gain");
}

TEST(GroupKeys, FilterSuffixes) {
    struct Case {
        Metadata metadata;
        const char* suffix;
    };
    const Case cases[] = {
        {{{"FILTER", "Ha"}}, "|filter=ha"},
        {{{"FILTER", "Auto"}}, "|filter=*"},
        {{{"FILTER", "UNKNOWN"}}, "|filter=*"},
        {{}, "|filter=*"},
        {{{"FILTER", "   "}}, "|filter=*"},                      // nothing left of it: "auto"
        {{{"VLFILTER", "O-III"}, {"FILTER", "Ha"}}, "|filter=o-iii"},  // the engine's own key first
        {{{"VLFILTER", ""}, {"FILTER", "S II"}}, "|filter=sii"},    // an empty value counts as absent
    };
    for (const Case& c : cases) {
        // Setup, pattern and gain are absent from every case, so the stem stays constant and the
        // suffix alone depends on the metadata.
        const std::string key = filterGroupKey(frame(64, 48, 1, c.metadata));
        EXPECT_EQ(key, "unassigned|64x48x1|mono|unknown-gain" + std::string(c.suffix));
    }
}

TEST(GroupKeys, SlugsKeepOnlyTheSafeCharacters) {
    EXPECT_EQ(metadataSlug("ISO 800", "x"), "iso800");
    // Underscore, dot and hyphen survive in a slug, while the space and the exclamation mark do
    // not.
    EXPECT_EQ(metadataSlug("Gain_1.5-HCG!", "x"), "gain_1.5-hcg");
    EXPECT_EQ(metadataSlug("\xC3\xA9t\xC3\xA9", "x"), "t");  // non-ASCII letters are dropped
    EXPECT_EQ(metadataSlug("()", "fallback"), "fallback");
    EXPECT_EQ(metadataSlug("", "fallback"), "fallback");
    EXPECT_EQ(setupKey(frame(8, 8, 3, {{"ISO", "ISO 800"}})), "unassigned|8x8x3|rgb|iso800");
    // The first non-empty key of the list wins, even when its slug is empty.
    EXPECT_EQ(setupKey(frame(8, 8, 3, {{"VLGAIN", "??"}, {"GAIN", "120"}})), "unassigned|8x8x3|rgb|unknown-gain");
}

TEST(GroupKeys, ExposureIsWrittenToTwelveSignificantDigits) {
    struct Case {
        double exposure;
        const char* text;
    };
    // Negative and NaN exposures both read "0" and so share a group. One third stops after twelve
    // digits, so exposures that differ further down get the same key.
    const Case cases[] = {{-5.0, "0"},       {300.0, "300"},  {0.5, "0.5"}, {1.0 / 3.0, "0.333333333333"},
                          {0.00001, "1e-05"}, {std::nan(""), "0"}, {120.25, "120.25"}};
    for (const Case& c : cases) {
        CalibrationFrame dark;
        dark.image = frame(6000, 4000, 1, {{"VLSETUP", "Main Scope"}, {"BAYERPAT", "RGGB"}, {"GAIN", "100"}});
        dark.role = 2;
        dark.exposure = c.exposure;
        EXPECT_EQ(exposureGroupKey(dark), std::string("mainscope|6000x4000x1|rggb|100|exposure=") + c.text);
    }
}

TEST(GroupKeys, RawFieldsAndSetupIdentityLists) {
    // Several fields have two candidate keys: INSTRUME wins over CAMERA, VLFILTER over FILTER, and
    // in the identity BAYERPATTERN over VLBAYER, hence GRBG.
    const ImageBuffer light = frame(3000, 2000, 1,
                                    {{"VLSETUP", "Rig A"},
                                     {"VLFILTER", "L Pro"},
                                     {"FILTER", "Ha"},
                                     {"INSTRUME", "Cam 2600"},
                                     {"CAMERA", "ignored"},
                                     {"LENS", "135mm f/2"},
                                     {"FOCALLEN", "135"},
                                     {"VLBAYER", "RGGB"},
                                     {"BAYERPATTERN", "GRBG"}});
    EXPECT_EQ(analysisGroupKey(light), "Rig A|L Pro|3000x2000x1");
    EXPECT_EQ(channelFamilyLabel(light, grouping(1)), "mono|L Pro");
    EXPECT_EQ(setupIdentity(light), "Rig A|Cam 2600|135mm f/2|135|3000x2000x1|GRBG");
    // The analysis key reads only the engine's own filter key.
    EXPECT_EQ(analysisGroupKey(frame(3000, 2000, 1, {{"FILTER", "Ha"}})), "unassigned|unknown-filter|3000x2000x1");
}

}  // namespace
