/*
 * Checks three small contracts of star detection: requested settings are forced into range, fresh
 * records start from fixed defaults, and a star's footprint weight falls from 1 inside its outline
 * to 0 outside. The tests share no state: each builds its own settings or star and changes the
 * fields it needs. Expected values therefore lean on the untouched defaults, so changing a default
 * can break a case that never mentions that field.
 */
#include "stardetection/detection_result.h"
#include "stardetection/settings.h"
#include "stardetection/star_record.h"
#include "fixtures/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

using velmora::stardetection::DebugView;
using velmora::stardetection::DetectionResult;
using velmora::stardetection::EllipticalFootprintWeight;
using velmora::stardetection::NormalizeSettings;
using velmora::stardetection::Settings;
using velmora::stardetection::StarRecord;

using velmora::fixtures::kNaN;
// Used with both signs: an ordinary clamp handles either infinity, while NaN compares false with
// everything and needs its own path to the default.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NormalizeSettings, ClampsEveryNumberIntoItsRange) {
    enum Field { Sensitivity, MinSize, MaxSize, Noise, Background, Structure };
    struct Case {
        Field field;
        double value;
        double expected;
    };
    // The MaxSize rows leave the minimum at its default 0.8, which puts their floor at 0.8 + 0.5 =
    // 1.3. Both 0.5 and minus infinity end there, while 100 stops at the fixed ceiling of 64.
    const Case cases[] = {
        {Sensitivity, -5.0, 0.0},      {Sensitivity, 150.0, 100.0},  {Sensitivity, 42.0, 42.0},
        {MinSize, 0.3, 0.6},           {MinSize, 25.0, 20.0},        {MaxSize, 100.0, 64.0},
        {MaxSize, 0.5, 1.3},           // below minimumStarSize 0.8 + 0.5
        {Noise, -1.0, 0.0},            {Noise, 101.0, 100.0},        {Background, 250.0, 100.0},
        {Structure, -0.1, 0.0},
        // Requests may carry anything: infinities take the nearer bound, NaN the default.
        {Sensitivity, kInf, 100.0},    {Sensitivity, -kInf, 0.0},    {Sensitivity, kNaN, 55.0},
        {MinSize, kNaN, 0.8},          {MinSize, kInf, 20.0},        {MaxSize, kNaN, 24.0},
        {MaxSize, -kInf, 1.3},         {Noise, kNaN, 60.0},          {Background, kNaN, 70.0},
        {Structure, kNaN, 70.0},       {Structure, kInf, 100.0},
    };
    for (const Case& c : cases) {
        // A fresh Settings for each case keeps one bad value from shifting the bounds of the next.
        Settings in;
        // The member pointer writes the input and reads the output through the same field. It
        // starts null, so a new enumerator needs its own case below before the table may use it.
        double Settings::*member = nullptr;
        switch (c.field) {
            case Sensitivity: member = &Settings::detectionSensitivity; break;
            case MinSize: member = &Settings::minimumStarSize; break;
            case MaxSize: member = &Settings::maximumStarSize; break;
            case Noise: member = &Settings::noiseRejection; break;
            case Background: member = &Settings::backgroundProtection; break;
            case Structure: member = &Settings::structureRejection; break;
        }
        in.*member = c.value;
        const Settings out = NormalizeSettings(in);
        EXPECT_DOUBLE_EQ(out.*member, c.expected) << "field " << c.field << " value " << c.value;
    }
}

// The order of clamping matters: the minimum goes from 25 to 20 first, then the maximum's floor is
// 20 + 0.5 = 20.5, so 10 becomes 20.5. A floor taken from the raw minimum would give 25.5.
TEST(NormalizeSettings, MaximumSizeFollowsTheClampedMinimum) {
    Settings in;
    in.minimumStarSize = 25.0;
    in.maximumStarSize = 10.0;
    const Settings out = NormalizeSettings(in);
    EXPECT_DOUBLE_EQ(out.minimumStarSize, 20.0);
    EXPECT_DOUBLE_EQ(out.maximumStarSize, 20.5);

    in.maximumStarSize = kNaN;  // the default 24 is still above the raised floor
    EXPECT_DOUBLE_EQ(NormalizeSettings(in).maximumStarSize, 24.0);
}

TEST(NormalizeSettings, FlagsWorkerCapAndViewPassThrough) {
    Settings in;
    in.handleSaturatedStars = false;
    in.detectEllipticalStars = false;
    in.deblendCloseStars = false;
    in.catalogOnly = true;
    // Even a cap this large comes back as given; normalising puts no upper bound of its own on it
    // at this value.
    in.workerCap = 1000;
    in.debugView = DebugView::rejectedCandidates;
    const Settings out = NormalizeSettings(in);
    EXPECT_FALSE(out.handleSaturatedStars);
    EXPECT_FALSE(out.detectEllipticalStars);
    EXPECT_FALSE(out.deblendCloseStars);
    EXPECT_TRUE(out.catalogOnly);
    EXPECT_EQ(out.workerCap, 1000U);
    EXPECT_EQ(out.debugView, DebugView::rejectedCandidates);

    const Settings defaults = NormalizeSettings(Settings{});  // defaults are already in range
    EXPECT_DOUBLE_EQ(defaults.detectionSensitivity, 55.0);
    EXPECT_DOUBLE_EQ(defaults.minimumStarSize, 0.8);
    EXPECT_DOUBLE_EQ(defaults.maximumStarSize, 24.0);
}

TEST(StarRecords, Defaults) {
    const StarRecord star;
    EXPECT_EQ(star.majorAxis, 1.0);
    EXPECT_EQ(star.minorAxis, 1.0);
    EXPECT_EQ(star.radiusMajor, 1.0);
    EXPECT_EQ(star.radiusMinor, 1.0);
    EXPECT_EQ(star.edgeSoftness, 0.6);
    // -1 marks a star without a cluster, which leaves 0 free as a real id.
    EXPECT_EQ(star.clusterId, -1);
    EXPECT_TRUE(star.runs.empty());
    EXPECT_TRUE(star.edges.empty());

    const DetectionResult result;
    EXPECT_EQ(result.width, 0);
    EXPECT_EQ(result.height, 0);
    EXPECT_EQ(result.workerCount, 1U);
    EXPECT_EQ(result.totalStars, 0U);
    EXPECT_EQ(result.averagePeak, 0.0);
    // The result carries its own settings, and their default noise rejection is the same 60 that a
    // NaN request falls back to.
    EXPECT_DOUBLE_EQ(result.settings.noiseRejection, 60.0);
}

TEST(EllipticalFootprintWeight, CentreOutlineAndOutside) {
    StarRecord round;
    round.x = 10.0;
    round.y = 20.0;
    round.radiusMajor = 3.0;
    round.radiusMinor = 3.0;
    round.edgeSoftness = 0.6;

    // Copied from the round star, so centre and softness stay equal. At 90 degrees the 3-pixel
    // axis lies along y and the 1.5-pixel axis along x.
    StarRecord tilted = round;  // long axis vertical
    tilted.radiusMinor = 1.5;
    tilted.footprintAngle = 90.0;

    struct Case {
        const StarRecord* star;
        double px, py, weight;
    };
    // With radius 3 and softness 0.6 the edge band runs from 2.4 to 3.6 pixels. The weight is 1 at
    // its inner end, 0.5 on the outline and 0 at its outer end.
    const Case cases[] = {
        {&round, 10.0, 20.0, 1.0},
        {&round, 13.0, 20.0, 0.5},  // on the outline
        {&round, 10.0, 17.0, 0.5},
        {&round, 13.6, 20.0, 0.0},  // one softness outside
        {&round, 20.0, 20.0, 0.0},
        {&round, 12.4, 20.0, 1.0},  // one softness inside
        {&tilted, 10.0, 23.0, 0.5},   // end of the long axis
        {&tilted, 11.5, 20.0, 0.5},   // end of the short axis
        {&tilted, 13.0, 20.0, 0.0},   // past the short axis
    };
    for (const Case& c : cases) {
        // The tolerance absorbs binary rounding: 13.6 - 10.0 is not exactly 3.6, so the ends of
        // the band may be missed by a few units in the last place.
        EXPECT_NEAR(EllipticalFootprintWeight(*c.star, c.px, c.py), c.weight, 1e-12) << c.px << ", " << c.py;
    }
}

TEST(EllipticalFootprintWeight, FallsSmoothlyAcrossTheEdgeBand) {
    StarRecord star;
    star.radiusMajor = 3.0;
    star.radiusMinor = 3.0;
    double previous = 1.0;
    // The softness keeps its default 0.6, so the loop walks the whole band, 3 - 0.6 to 3 + 0.6.
    // The 1e-15 of slack below forgives rounding where the curve is flat.
    for (double r = 2.4; r <= 3.6; r += 0.05) {
        const double w = EllipticalFootprintWeight(star, r, 0.0);
        EXPECT_LE(w, previous + 1e-15);
        EXPECT_GE(w, 0.0);
        previous = w;
    }
    // Symmetric about the outline: the weights at d and -d sum to one.
    EXPECT_NEAR(EllipticalFootprintWeight(star, 2.8, 0.0) + EllipticalFootprintWeight(star, 3.2, 0.0), 1.0, 1e-12);
}

// With zero or negative radii and no softness, a plain division by them would give NaN or
// infinity. NaN equals nothing, so the two exact comparisons also prove the result is finite.
TEST(EllipticalFootprintWeight, DegenerateRadiiStayFinite) {
    StarRecord star;
    star.radiusMajor = 0.0;
    star.radiusMinor = -1.0;
    star.edgeSoftness = 0.0;
    EXPECT_EQ(EllipticalFootprintWeight(star, 0.0, 0.0), 1.0);
    EXPECT_EQ(EllipticalFootprintWeight(star, 1.0, 1.0), 0.0);
}

}  // namespace
